// The Faddeeva package's interface (inst/include/Faddeeva.hh), exported from
// the shared library beside the routines (not registered for .Call), computed
// here from the published mathematics:
//
// - w(z) for |z| < 7, Im z >= 0: Weideman's rational expansion in
//   Z = (L + iz)/(L - iz) with N = 40 terms (J. A. C. Weideman, Computation of
//   the complex error function, SIAM J. Numer. Anal. 31 (1994) 1497-1518);
//   its coefficients come from data-raw/faddeeva-coefficients.py.
// - w(z) for |z| >= 7, Im z >= 0: the Laplace continued fraction
//   w(z) = (i/sqrt(pi)) / (z - (1/2)/(z - 1/(z - (3/2)/(z - ...)))), cut at a
//   depth that falls with |z| (Abramowitz and Stegun, ch. 7; W. Gautschi,
//   SIAM J. Numer. Anal. 7 (1970) 187-198).
// - Im z < 0 by w(z) = 2 exp(-z^2) - w(-z); exp(-z^2) with -z^2 formed
//   exactly in double-double (Dekker's product) and its phase reduced by a
//   three-part pi/2, so that |z| up to 1e6 keeps full relative accuracy.
// - erf, Dawson and their relatives near 0 by their Taylor series, elsewhere
//   through w; on the real line erfcx and Dawson below 7 by Taylor series
//   about the middles of intervals of width 1/2 (their coefficients by the
//   functions' differential equations), beyond by the continued fraction.
//
// The accuracy targets and tests follow M. R. Zaghloul and A. N. Ali,
// Algorithm 916, ACM Trans. Math. Softw. 38 (2011) 15: relative error in
// |f| against high-precision values over the plane (tests/testthat/
// test-faddeeva.R, bench/faddeeva.R). The relerr arguments are accepted for
// compatibility; every function works to near machine precision.
#include "fp_exact.h"  // first: the double-double steps need unfused arithmetic
#if defined(__GNUC__) && !defined(__clang__)
// GCC 12's vectoriser turns the complex products below into fused
// multiply-add-subtract instructions even with contraction off.
#pragma GCC optimize("no-tree-slp-vectorize")
#endif

#include "../inst/include/Faddeeva.hh"

#include <cmath>
#include <limits>

namespace {

// --- constants --------------------------------------------------------------

constexpr double kInvSqrtPi = 0.56418958354775628695;   // 1/sqrt(pi)
constexpr double kTwoInvSqrtPi = 1.1283791670955125739; // 2/sqrt(pi)
constexpr double kSqrtPiHalf = 0.88622692545275801365;  // sqrt(pi)/2
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Weideman's expansion with N = 40 terms (data-raw/faddeeva-coefficients.py).
constexpr int kWeidemanN = 40;
constexpr double kWeidemanL = 5.3182958969449886163;
// a_1, ..., a_N
constexpr double kWeidemanA[kWeidemanN] = {
    2.8996245093897052475,
    2.6160541527618603689,
    2.2015137948783119299,
    1.725383084817977807,
    1.2563815675765132352,
    8.4721745765938182153e-1,
    5.266528988277086387e-1,
    2.998943799615006298e-1,
    1.5504263802479494272e-1,
    7.1823617790743368281e-2,
    2.920291647124186709e-2,
    1.0048186242783424125e-2,
    2.7054056330737913119e-3,
    4.3980701598696678275e-4,
    -3.9393631454895687296e-5,
    -5.5913092642483182232e-5,
    -1.8007447144750957155e-5,
    -1.0660138984947143888e-6,
    1.4835661132200779868e-6,
    5.9121369518994938457e-7,
    1.4198642399935674566e-8,
    -6.3517734850442910835e-8,
    -1.8315616783040463185e-8,
    3.2497465180436973908e-9,
    3.0177805400090708496e-9,
    2.1086006347066517903e-10,
    -3.5632339865976532683e-10,
    -9.0551244509282926874e-11,
    3.4727267093045500073e-11,
    1.7714495214011191861e-11,
    -2.727602315820045184e-12,
    -2.9076883421828669205e-12,
    1.2031458219387987553e-13,
    4.5329666782606727739e-13,
    1.3725620586715500429e-14,
    -7.0740862602868555223e-14,
    -5.4093102828821422337e-15,
    1.135768719899924165e-14,
    1.1280735623644020605e-15,
    -1.8996949473949269957e-15,
};
// erf(z) = 2/sqrt(pi) z sum c_n z^(2n), c_n = (-1)^n / (n! (2n + 1))
constexpr double kErfTaylor[14] = {
    1.0,
    -0.33333333333333333333,
    0.1,
    -0.023809523809523809524,
    0.0046296296296296296296,
    -0.00075757575757575757576,
    0.00010683760683760683761,
    -0.000013227513227513227513,
    1.4589169000933706816e-6,
    -1.4503852223150468765e-7,
    1.3122532963802805073e-8,
    -1.089222103714857338e-9,
    8.3507027951472395917e-11,
    -5.9477940136376350368e-12,
};
// Dawson(z) = z sum d_n z^(2n), d_n = (-2)^n / (2n + 1)!!
constexpr double kDawsonTaylor[14] = {
    1.0,
    -0.66666666666666666667,
    0.26666666666666666667,
    -0.076190476190476190476,
    0.016931216931216931217,
    -0.0030784030784030784031,
    0.00047360047360047360047,
    -0.000063146729813396480063,
    7.4290270368701741251e-6,
    -7.8200284598633411843e-7,
    7.4476461522508011279e-8,
    -6.4762140454354792416e-9,
    5.1809712363483833933e-10,
    -3.8377564713691728839e-11,
};
constexpr double kPio2[3] = {0x1.921fb54442d18p+0, 0x1.1a62633145c07p-54, -0x1.f1976b7ed8fbcp-110};
// Dawson(c + h) = sum_n d_n h^n, c = 0.75, 1.25, ..., 6.75
constexpr double kDawsonMid[13][20] = {
    {5.2301276774451825314e-1, 2.1548084838322262029e-1, -6.8462340403193521836e-1,
     1.9865780309381919565e-1, 2.6781502585578541081e-1, -1.598076289942633015e-1,
     -4.9319768036695978227e-2, 5.6227844291938652907e-2, 1.7872212044354971368e-3,
     -1.2792946710058950169e-2, 1.5614977656217430979e-3, 2.1130587974259350628e-3,
     -5.2438197728186573251e-4, -2.6458035607146704052e-4, 1.0325960633363800184e-4,
     2.4951420176165138552e-5, -1.524664643322023197e-5, -1.5901688648529370088e-6,
     1.8265858979844371918e-6, 2.3182046459432538418e-8},
    {4.9582707396432611922e-1, -2.3956768491081529804e-1, -1.9636746782580699666e-1,
     3.2335134646204936258e-1, -1.0391085762587735328e-1, -7.7385109771881068392e-2,
     6.6880748280242896257e-2, -1.7759501652635862656e-3, -1.6165202643415853356e-2,
     4.8849896598963117691e-3, 2.011793113709092729e-3, -1.3454056458241232146e-3,
     -5.5006009404823118455e-5, 2.1756356270463878657e-4, -3.0992634853710766393e-5,
     -2.384303588500004381e-5, 7.5995537137451026444e-6, 1.6874816168021959417e-6,
     -1.0787673038608719524e-6, -3.5686577576432210652e-8},
    {3.5943642067174292048e-1, -2.5802747235110022167e-1, 9.2111655942682467446e-2,
     6.4554716300937269093e-2, -1.0254120473466134418e-1, 4.5956956793888033288e-2,
     7.372176781785761975e-3, -1.6816647474860890498e-2, 5.5142390748051990993e-3,
     1.592606465322620461e-3, -1.6602600778239569812e-3, 2.3869975833987350111e-4,
     2.0708925012152972571e-4, -9.2477837854238541709e-5, -6.4647191252303253888e-6,
     1.3838812843118881485e-5, -2.2191504187784646513e-6, -1.171211718853713923e-6,
     4.7430788075249600184e-7, 3.5912939740720623135e-8},
    {2.5655426284484915462e-1, -1.544941828018211958e-1, 9.1057648459248535932e-2,
     -3.3590350820992006697e-2, -7.7396795560082604322e-3, 2.0401851928804237068e-2,
     -1.272149576126709099e-2, 2.34900386687049076e-3, 1.859059265202121695e-3,
     -1.4515304919056143497e-3, 2.8137686831710211837e-4, 1.4880591603493356062e-4,
     -1.0269836323261710496e-4, 1.2656215575146911622e-5, 1.0603125455505221973e-5,
     -4.8684330466711548081e-6, 4.3856112438109543178e-8, 5.6114785808063627482e-7,
     -1.4515986590217124017e-7, -2.4688227347447472046e-8},
    {1.9785094717415452357e-1, -8.8180209457849879657e-2, 4.4644628834932645482e-2,
     -2.3061679892143263613e-2, 9.387495434230664727e-3, -1.1015730207964257544e-3,
     -2.1193898756801646341e-3, 1.9799700511191081424e-3, -8.3138194122434568934e-4,
     6.807339716618722296e-5, 1.2883601980346616524e-4, -7.6794991204676214067e-5,
     1.3725034334898903907e-5, 6.0078687359544966649e-6, -4.3209533369676813908e-6,
     7.8330039209421695466e-7, 2.7085965733857309569e-7, -1.7978405291474034915e-7,
     2.4838498686329207165e-8, 1.17345454239300031e-8},
    {1.6257091456068699661e-1, -5.6710944644465477936e-2, 2.1739655533825806686e-2,
     -9.2952905603122625287e-3, 4.2350193935945232662e-3, -1.7874089875479752346e-3,
     5.2468660531213208206e-4, 2.347929150958456225e-5, -1.5024857567957047734e-4,
     1.0329523987755988647e-4, -3.7092190784499830737e-5, 3.1371600312844660773e-6,
     4.4827367804708859976e-6, -2.7240083950484377799e-6, 6.2432721477664811245e-7,
     9.2659326269910855263e-8, -1.1568375314423229901e-7, 3.3330926052805190178e-8,
     8.1758260806838121441e-10, -3.7882178451607820131e-9},
    {1.387052395935911983e-1, -4.0289296951933987219e-2, 1.2379623976161253774e-2,
     -4.0895286391138096232e-3, 1.4780542102577661564e-3, -5.8126985974112538532e-4,
     2.3390258792381801284e-4, -8.4532812849483475099e-5, 2.0773865065436254695e-5,
     1.4735153009105599987e-6, -5.259909488770170938e-6, 3.3183900512686510943e-6,
     -1.1973422005812117776e-6, 1.8025280014013739565e-7, 7.4484885722242363416e-8,
     -6.1276149546472834462e-8, 1.9412584384628845727e-8, -1.3554166936335690605e-9,
     -1.5921968648336624167e-9, 7.7117420386945296032e-10},
    {1.2122159429432365697e-1, -3.0383551501751084227e-2, 7.9084995881184509987e-3,
     -2.1517144985015550113e-3, 6.1814351525657889976e-4, -1.9015817653556212506e-4,
     6.3342911673186710576e-5, -2.2585485164423255683e-5, 8.1613500689030315195e-6,
     -2.688945028536584061e-6, 6.5333326047549014795e-7, -1.5949332451681648691e-8,
     -9.7591432925973856836e-8, 6.6263526521087775422e-8, -2.6289793541235598387e-8,
     6.0624128038884690296e-9, 6.5567390588700626379e-11, -7.4600873104593490491e-10,
     3.4499663515072474661e-10, -7.5813365088910028229e-11},
    {1.0777151118024449543e-1, -2.3829356212322706538e-2, 5.417930828288360629e-3,
     -1.2705434813646709668e-3, 3.0857535409691323158e-4, -7.8075780238266753299e-5,
     2.0761534011617948862e-5, -5.8690018048338582276e-6, 1.7790561403357194297e-6,
     -5.7366996928017979191e-7, 1.8917524274902691637e-7, -5.9074987959581465608e-8,
     1.5238491676497507545e-8, -2.0473611544279531122e-9, -7.8764659899496146597e-10,
     7.7182433328720267674e-10, -3.5981487301490640607e-10, 1.1027015453336502966e-10,
     -1.8218706779841942756e-11, -2.4980312978016633228e-12},
    {9.7069628473201891436e-2, -1.9231098968619860079e-2, 3.8936411120523739765e-3,
     -8.0701124643673553197e-4, 1.7158396587024378319e-4, -3.7521829752817731905e-5,
     8.4685467773497697713e-6, -1.9822973795053026841e-6, 4.8462861626326733e-7,
     -1.2488952352818906632e-7, 3.4208276451945053635e-8, -9.9461686990040845937e-9,
     3.0015182029710650803e-9, -8.941233640913857043e-10, 2.418042083583871239e-10,
     -5.004649730535289282e-11, 2.6174878118394454262e-12, 4.271139563905388745e-12,
     -2.7823300580380818153e-12, 1.0880098148204779774e-12},
    {8.8336282814475311862e-2, -1.5867252366466086415e-2, 2.9004182927046850231e-3,
     -5.4010187772390164534e-4, 1.025837521038747188e-4, -1.9901878749351195114e-5,
     3.9506835682982177007e-6, -8.0415764810387333285e-7, 1.6830572707476349079e-7,
     -3.6355618350225942048e-8, 8.1478156878071351962e-9, -1.9080585190300155146e-9,
     4.7058679943590900212e-10, -1.2274085811176326886e-10, 3.3596162100961399118e-11,
     -9.3916098625019701427e-12, 2.5506993260531161502e-12, -6.2057779556511149661e-13,
     1.1306922204958610614e-13, -3.112655917895643548e-15},
    {8.1066094061011722235e-2, -1.332617576264652794e-2, 2.2225044555290773873e-3,
     -3.7631805627347048726e-4, 6.4741698090056579044e-5, -1.1327022715753252706e-5,
     2.0173979611337501229e-6, -3.6620415466648158919e-7, 6.7844501382939952385e-8,
     -1.2849773105976247381e-8, 2.4933161058823187498e-9, -4.9699137377968087356e-10,
     1.02146663373447785e-10, -2.1757734200671966568e-11, 4.8341679115360008644e-12,
     -1.1274420328570718445e-12, 2.7654309922758727049e-13, -7.0700274978276305418e-14,
     1.837040215407107093e-14, -4.6436566825966197783e-15},
    {7.4915313826215613868e-2, -1.1356736653910787216e-2, 1.7426585876821998432e-3,
     -2.7080587529604115017e-4, 4.2640535283038960225e-5, -6.8070951457887325391e-6,
     1.1024523170116614711e-6, -1.8127371258285211169e-7, 3.0286310730647570695e-8,
     -5.146418855337553445e-9, 8.9040330857618301184e-10, -1.5705517773666943362e-10,
     2.8286523524389277518e-11, -5.212131700455106096e-12, 9.8505220766895551856e-13,
     -1.9159609350804582057e-13, 3.8527677938794221286e-14, -8.054792068095902719e-15,
     1.7602409467614580075e-15, -4.0282466553094092963e-16},
};
// erfcx(c + h) = sum_n e_n h^n, c = 0.25, 0.75, ..., 6.75
constexpr double kErfcxMid[14][20] = {
    {7.7034654773099674392e-1, -7.4320589323001420194e-1, 5.8454507442349319343e-1,
     -3.9804641641609393572e-1, 2.4251673515973485475e-1, -1.3496689305046408881e-1,
     6.9591670632372944183e-2, -3.3591135826391672219e-2, 1.5298471668943756532e-2,
     -6.614781757590162908e-3, 2.728955245909243161e-3, -1.0786441720205185669e-3,
     4.0988236715068558655e-4, -1.5018055080505341081e-4, 5.3191032778488890549e-5,
     -1.8251039014724158422e-5, 6.0785341281009813679e-6, -1.9684006450234015389e-6,
     6.2071488520501455369e-7, -1.9086546565496293689e-7},
    {5.0693765029314480579e-1, -3.6797269165579536521e-1, 2.3095813155129828188e-1,
     -1.2983606199488110253e-1, 6.6790542527568727493e-2, -3.1897262039681822764e-2,
     1.4289198665935786807e-2, -6.051532297208566474e-3, 2.4376373607573404878e-3,
     -9.3851206147568024625e-4, 3.4675066293011606063e-4, -1.2335437532328967287e-4,
     4.2372480239608134329e-5, -1.408846386824362648e-5, 4.5437331912036306384e-6,
     -1.4240885299787871335e-6, 4.3445834921494253603e-7, -1.2920526683148002724e-7,
     3.7506044343481390623e-8, -1.063955090251252466e-8},
    {3.6782291645236109293e-1, -2.0882187596460984158e-1, 1.0679557149659879095e-1,
     -5.0218274395907568596e-2, 2.2011364250857165102e-2, -9.0816276329344448873e-3,
     3.5531099032297029977e-3, -1.3257829296849474686e-3, 4.7397031028087966548e-4,
     -1.6296000929641064151e-4, 5.4054059732073272719e-5, -1.7344079023876191019e-5,
     5.3956601587046723242e-6, -1.6306928962300539406e-6, 4.7961343405958641406e-7,
     -1.3749014715407612308e-7, 3.8468843764623907527e-8, -1.0518128523328969255e-8,
     2.813464790051410662e-9, -7.369786879752322029e-10},
    {2.8497223473743638921e-1, -1.3097634551448521166e-1, 5.5763630087087268797e-2,
     -2.2259995241388327513e-2, 8.4043192073288478247e-3, -3.0209746514251375278e-3,
     1.0392045224449523837e-3, -3.4353335347042024468e-4, 1.0950528846792923887e-4,
     -3.3755355255898683701e-5, 1.0086683354021308479e-5, -2.9279380702475261569e-6,
     8.2713195518135628407e-7, -2.2776263825848502458e-7, 6.122104831842964158e-8,
     -1.6083440493497753575e-8, 4.1343784318510716028e-9, -1.0409739103245150906e-9,
     2.5696378764257446602e-10, -6.2240766521053660537e-11},
    {2.3108725873039186996e-1, -8.8486502808749159087e-2, 3.1992627410706262011e-2,
     -1.1002060756440046375e-2, 3.6189953543580788331e-3, -1.1437284836537476003e-3,
     3.4853542204571557746e-4, -1.0272108115739644315e-4, 2.9353247360393395093e-5,
     -8.1502832436691787094e-6, 2.2030220124275485994e-6, -5.8063340285585352012e-7,
     1.4943280933364636319e-7, -3.7601474131561415836e-8, 9.2613560768047396516e-9,
     -2.2351230611667668827e-9, 5.2904114864743927069e-10, -1.2291535020117982631e-10,
     2.8053512299420517943e-11, -6.294205002893016941e-12},
    {1.936620962790686786e-1, -6.3237637560634841581e-2, 1.9758592987322864254e-2,
     -5.9343378969979765889e-3, 1.7195818852892143172e-3, -4.8219508498105488667e-4,
     1.3118180053043779294e-4, -3.4698609577814558878e-5, 8.9401560478619390071e-6,
     -2.2473734324876059131e-6, 5.5197582170420454924e-7, -1.3262544050928061866e-7,
     3.1209310050613807986e-8, -7.199975056937330262e-9, 1.6299112348623071093e-9,
     -3.6236255480879809484e-10, 7.9176776142264043564e-11, -1.7014872990302585299e-11,
     3.5984306021035482212e-12, -7.4938829837029765167e-13},
    {1.6633534842682187676e-1, -4.7199402321170374934e-2, 1.2937290883018158227e-2,
     -3.4354713009075737969e-3, 8.860045775342716937e-4, -2.2238256956847631695e-4,
     5.4420408812241221209e-5, -1.3004640265340670862e-5, 3.0388319874710102273e-6,
     -6.952080680133083606e-7, 1.5588115328555161108e-7, -3.4289876333684659018e-8,
     7.4065092001794115452e-9, -1.5721109897079340763e-9, 3.2816406908980368532e-10,
     -6.7410368688809613199e-11, 1.3635046356396555303e-11, -2.7172315330024480545e-12,
     5.3378265268206656954e-13, -1.0341451703007702143e-13},
    {1.4558972127503853905e-1, -3.6456257532723531054e-2, 8.8787555273252975945e-3,
     -2.1072828701691100495e-3, 4.8822238209556745446e-4, -1.1057957492429283811e-4,
     2.4516325376489770521e-5, -5.3266727892731996152e-6, 1.1353256041788179909e-6,
     -2.3760039413391825539e-7, 4.8864825235324906642e-8, -9.8831453638999737244e-9,
     1.9671716867833341959e-9, -3.8557715976345699842e-10, 7.4465333952910064546e-11,
     -1.417762099200590085e-11, 2.6624069041109920447e-12, -4.9336412959878596262e-13,
     9.0254602012838298322e-14, -1.6306249689541299359e-14},
    {1.293452747859879108e-1, -2.8944331414615332111e-2, 6.3318662738727493271e-3,
     -1.3559331671040983136e-3, 2.8457515684016574707e-4, -5.8595500213357555437e-5,
     1.1848093644465378821e-5, -2.3546006355370558417e-6, 4.6026023585822287361e-7,
     -8.8554362919913028619e-8, 1.6780838689718500397e-8, -3.1337815433835276244e-9,
     5.770445217230846655e-10, -1.0482189631698735323e-10, 1.8793066053698344897e-11,
     -3.3268487451692516559e-12, 5.8174486084112816989e-13, -1.0052153959934787457e-13,
     1.716981306043330033e-14, -2.899982536053299807e-15},
    {1.1630270721024730767e-1, -2.3503448598163151076e-2, 4.6613263689723400567e-3,
     -9.0809889702969053761e-4, 1.7392830404065500151e-4, -3.2775781134631712181e-5,
     6.0811145503847895487e-6, -1.1115677200868462357e-6, 2.0029196999306748234e-7,
     -3.559574724883904323e-8, 6.2424341122164053992e-9, -1.0807609483292941062e-9,
     1.8480326794204306582e-10, -3.1222373169936852851e-11, 5.2138564835490021108e-12,
     -8.6087398307721237663e-13, 1.4058813299153041523e-13, -2.2715335454993282856e-14,
     3.6322543978124801848e-15, -5.7496074372463178723e-16},
    {1.056127354688918024e-1, -1.9445444672148648666e-2, 3.524150940111396908e-3,
     -6.2910149104254326589e-4, 1.1068405606902238103e-4, -1.9204078672070306197e-5,
     3.2875476802177578308e-6, -5.5555810026487931013e-7, 9.2716913456785363161e-8,
     -1.5287623248168034119e-8, 2.4913782807806368076e-9, -4.0143404983085288704e-10,
     6.3974919861443191772e-11, -1.0087033932042481575e-11, 1.5739988168885947862e-12,
     -2.4313868578364785962e-13, 3.7190089565555440403e-14, -5.6342018311155055893e-15,
     8.4561443913322622875e-16, -1.2576063428063872509e-16},
    {9.6698778169713920817e-2, -1.6343218143802484505e-2, 2.7252738428496349119e-3,
     -4.4859569827805584111e-4, 7.2924288875406912753e-5, -1.1712414897786437114e-5,
     1.8593010710449664496e-6, -2.9183821122225143674e-7, 4.5307839129255172084e-8,
     -6.9595858286742660575e-9, 1.0580441228756284506e-9, -1.5924220402534590299e-10,
     2.3733574954981584739e-11, -3.5037150821848908835e-12, 5.1245903320263745125e-13,
     -7.4276752169296738503e-14, 1.0670963528647650608e-14, -1.5198484564203232364e-15,
     2.1464832269231022203e-16, -3.006532641468836418e-17},
    {8.9156631787274389873e-2, -1.3921269754582700479e-2, 2.1486958211325118772e-3,
     -3.2794724833633416441e-4, 4.9512759515211674836e-5, -7.3970005465044786732e-6,
     1.0938353665195610431e-6, -1.6015128735920632973e-7, 2.3222455131130370559e-8,
     -3.3357650643647808306e-9, 4.7478469577009807349e-10, -6.6974675600303249332e-11,
     9.3654955447004608609e-12, -1.2985120686039029156e-12, 1.7854215941800966263e-13,
     -2.4349809632179003223e-14, 3.294481152111361561e-15, -4.4227087429211687843e-16,
     5.8920909753959007866e-17, -7.7910724557761136071e-18},
    {8.2695056775053059527e-2, -1.1995900632296270285e-2, 1.7227275070532351052e-3,
     -2.4499330645795554959e-4, 3.4511344231017572745e-5, -4.8166931594347734236e-6,
     6.6622180161095071204e-7, -9.1341713874530319247e-8, 1.2416308239467764279e-8,
     -1.6736962795828689695e-9, 2.2377167045667974696e-10, -2.9679546181869214095e-11,
     3.9057889548437586377e-12, -5.1007242102674512157e-13, 6.6114301844747009581e-14,
     -8.5067844766270409199e-15, 1.0866883284393104215e-15, -1.3783979525431712642e-16,
     1.7363301163629979803e-17, -2.1723697262962908152e-18},
};

// --- complex arithmetic on plain pairs ----------------------------------------
// std::complex's multiply goes through a NaN-recovering library call; these
// inline forms are enough where no operand is infinite.

struct cx {
  double re, im;
};

inline cx mul(cx a, cx b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }
inline cx scale(double s, cx a) { return {s * a.re, s * a.im}; }

// 1/b for |b| well inside the range (no scaling).
inline cx recip(cx b) {
  const double d = b.re * b.re + b.im * b.im;
  return {b.re / d, -b.im / d};
}

// a/b by Smith's algorithm, safe for any finite nonzero b.
inline cx divide(cx a, cx b) {
  if (std::fabs(b.re) >= std::fabs(b.im)) {
    const double r = b.im / b.re, d = b.re + b.im * r;
    return {(a.re + a.im * r) / d, (a.im - a.re * r) / d};
  }
  const double r = b.re / b.im, d = b.re * r + b.im;
  return {(a.re * r + a.im) / d, (a.im * r - a.re) / d};
}

// --- double-double steps (Dekker 1971) ----------------------------------------

// s + e = a + b exactly.
inline void two_sum(double a, double b, double& s, double& e) {
  s = a + b;
  const double bb = s - a;
  e = (a - (s - bb)) + (b - bb);
}

// p + e = a * b exactly, for |a|, |b| < 1e150 (Veltkamp's split).
inline void two_prod(double a, double b, double& p, double& e) {
  const double ca = 134217729.0 * a, cb = 134217729.0 * b;
  const double ah = ca - (ca - a), al = a - ah;
  const double bh = cb - (cb - b), bl = b - bh;
  p = a * b;
  e = ((ah * bh - p) + ah * bl + al * bh) + al * bl;
}

// exp(h + l) for |l| <= ulp(h).
inline double exp_dd(double h, double l) {
  const double e = std::exp(h);
  return std::isinf(e) ? e : e + e * l;
}

// exp(h + l) * m for m > 0, with log m folded into the exponent exactly so
// that neither factor leaves the range before the product does.
inline double exp_dd_times(double h, double l, double m) {
  if (h > -700 && h < 700) return exp_dd(h, l) * m;
  double s, t;
  two_sum(h, std::log(m), s, t);
  return exp_dd(s, t + l);
}

// exp(-x^2), exp(x^2) with x^2 exact.
inline double exp_neg_sq(double x) {
  if (std::fabs(x) > 1e150) return 0;
  double p, e;
  two_prod(x, x, p, e);
  return exp_dd(-p, -e);
}
inline double exp_sq(double x) {
  if (std::fabs(x) > 1e150) return kInf;
  double p, e;
  two_prod(x, x, p, e);
  return exp_dd(p, e);
}

// exp(x^2) * m and exp(-x^2) * m for m > 0.
inline double exp_sq_times(double x, double m) {
  if (std::fabs(x) > 1e150) return kInf;
  double p, e;
  two_prod(x, x, p, e);
  return exp_dd_times(p, e, m);
}
inline double exp_neg_sq_times(double x, double m) {
  if (std::fabs(x) > 1e150) return 0;
  double p, e;
  two_prod(x, x, p, e);
  return exp_dd_times(-p, -e, m);
}

// cos and sin of h + l (|l| <= ulp(h)), reduced by pi/2 in three parts
// (Cody and Waite) so that phases up to ~1e15 (|z| up to ~2e7 near the
// diagonals) keep an absolute error near 1e-16 whatever the C library's own
// reduction does. Beyond, l is dropped: the phase is then only as exact as h.
void cis_dd(double h, double l, double& c, double& s) {
  if (std::fabs(h) <= 0.785398163397448) {
    const double ch = std::cos(h), sh = std::sin(h);
    c = ch - sh * l;
    s = sh + ch * l;
    return;
  }
  if (!(std::fabs(h) < 1e15)) {  // huge or not a number: no reduction helps
    c = std::cos(h);
    s = std::sin(h);
    return;
  }
  const double k = std::nearbyint(h * 0.63661977236758134308);
  double p, e;
  two_prod(k, kPio2[0], p, e);
  const double r = h - p;  // exact: h and p agree to within a factor 2
  const double t = ((l - e) - k * kPio2[1]) - k * kPio2[2];
  const double rh = r + t, rl = (r - rh) + t;
  const double ch = std::cos(rh), sh = std::sin(rh);
  const double cr = ch - sh * rl, sr = sh + ch * rl;
  switch (static_cast<long long>(std::fmod(k, 4.0)) & 3) {
    case 0: c = cr; s = sr; break;
    case 1: c = -sr; s = cr; break;
    case 2: c = -cr; s = -sr; break;
    default: c = sr; s = -cr; break;
  }
}

// exp(-z^2) * m for finite z = x + iy. -z^2 = (y^2 - x^2) - 2ixy is formed
// exactly in double-double. Each component of the result is exp(y^2 - x^2)
// times that of cis(-2xy) m, with the logarithm of the latter folded into the
// exponent where the former alone would leave the double range; components
// that are exactly zero stay zero (never Inf * 0).
cx exp_neg_sq_times(double x, double y, cx m) {
  double ah, al, ph, pl;
  if (std::fabs(x) > 1e150 || std::fabs(y) > 1e150) {
    ah = (y - x) * (y + x);
    al = 0;
    ph = -2 * x * y;
    pl = 0;
  } else {
    double px, ex, py, ey, s, t;
    two_prod(x, x, px, ex);
    two_prod(y, y, py, ey);
    two_sum(py, -px, s, t);
    t += ey - ex;
    ah = s + t;
    al = (s - ah) + t;
    two_prod(x, y, ph, pl);
    ph *= -2;
    pl *= -2;
  }
  // Below exp(-746) the product with |m| <= 2 rounds to zero.
  if (ah < -746 && std::fabs(m.re) <= 2 && std::fabs(m.im) <= 2) return {0, 0};
  cx v = m;
  if (ph != 0) {  // otherwise x or y is zero and the factor is real
    double c, s;
    cis_dd(ph, pl, c, s);
    v = mul({c, s}, m);
  }
  if (ah > -700 && ah < 700) {
    const double e = exp_dd(ah, al);
    return {e * v.re, e * v.im};
  }
  // Above exp(1500) even the smallest subnormal component overflows.
  const bool huge = ah > 1500;
  const auto part = [ah, al, huge](double c) {
    if (huge && c != 0 && !std::isnan(c)) return std::copysign(kInf, c);
    return c == 0 || std::isnan(c) ? c : std::copysign(exp_dd_times(ah, al, std::fabs(c)), c);
  };
  return {part(v.re), part(v.im)};
}

// --- the Faddeeva function in the closed upper half-plane ---------------------

// Weideman's expansion, |z| < 7, y >= 0. p(Z) is summed as
// p_even(Z^2) + Z p_odd(Z^2): two independent Horner chains of half the length.
cx w_weideman(double x, double y) {
  static_assert(kWeidemanN % 2 == 0, "even and odd halves of equal length");
  const cx rd = recip({kWeidemanL + y, -x});           // 1/(L - iz)
  const cx Z = mul({kWeidemanL - y, x}, rd);           // (L + iz)/(L - iz)
  const cx Z2 = mul(Z, Z);
  cx pe = {kWeidemanA[kWeidemanN - 2], 0}, po = {kWeidemanA[kWeidemanN - 1], 0};
  for (int n = kWeidemanN - 4; n >= 0; n -= 2) {
    pe = mul(pe, Z2);
    po = mul(po, Z2);
    pe.re += kWeidemanA[n];
    po.re += kWeidemanA[n + 1];
  }
  const cx zo = mul(po, Z);
  const cx p = {pe.re + zo.re, pe.im + zo.im};
  cx v = scale(2, mul(p, rd));
  v.re += kInvSqrtPi;
  return mul(v, rd);
}

// Depth of the continued fraction for |z|^2 = r2 >= 49 (relative error below
// 1e-16 over the quadrant, found by comparison with high precision).
inline int cf_depth(double r2) {
  if (r2 < 64) return 15;
  if (r2 < 100) return 12;
  if (r2 < 225) return 10;
  if (r2 < 900) return 8;
  if (r2 < 1e4) return 6;
  if (r2 < 1e6) return 4;
  if (r2 < 1e16) return 2;
  return 0;
}

// Laplace's continued fraction, |z| >= 7, y >= 0, evaluated from the tail.
cx w_cf(double x, double y, double r2) {
  const int n = cf_depth(r2);
  if (n == 0) return divide({0, kInvSqrtPi}, {x, y});  // i/(sqrt(pi) z)
  cx t = {x, y};
  for (int k = n; k >= 1; --k) {
    const cx q = scale(0.5 * k, recip(t));
    t = {x - q.re, y - q.im};
  }
  return scale(kInvSqrtPi, mul({0, 1}, recip(t)));
}

// w(z) for finite z with y >= 0.
cx w_upper(double x, double y) {
  const double r2 = x * x + y * y;
  if (r2 < 49) return w_weideman(x, y);
  return w_cf(x, y, r2);
}

// --- real functions -------------------------------------------------------------

// sum_n c[n] h^n over the 20 Taylor coefficients of an interval, as two
// Horner chains in h^2.
inline double taylor20(const double (&c)[20], double h) {
  const double h2 = h * h;
  double pe = c[18], po = c[19];
  for (int n = 16; n >= 0; n -= 2) {
    pe = pe * h2 + c[n];
    po = po * h2 + c[n + 1];
  }
  return pe + h * po;
}

// erfcx(x) for x >= 0: below 7 its Taylor series about the middle of the
// interval of width 1/2 that holds x; then the continued fraction.
double erfcx_nonneg(double x) {
  if (x < 7) {
    const int k = static_cast<int>(2 * x);
    return taylor20(kErfcxMid[k], x - (0.25 + 0.5 * k));
  }
  if (x > 1e8) return kInvSqrtPi / x;  // erfcx(x) = 1/(sqrt(pi) x) (1 - 1/(2x^2) ...)
  const int n = cf_depth(x * x);
  double t = x;
  for (int k = n; k >= 1; --k) t = x + 0.5 * k / t;
  return kInvSqrtPi / t;
}

double erfcx_real(double x) {
  if (std::isnan(x)) return x;
  if (x >= 0) return erfcx_nonneg(x);
  if (x < -26.7) return kInf;
  return 2 * exp_sq(x) - erfcx_nonneg(-x);  // erfcx(-x) = 2 exp(x^2) - erfcx(x)
}

// Dawson's integral for real x.
double dawson_real(double x) {
  const double ax = std::fabs(x);
  if (std::isnan(x)) return x;
  if (ax < 0.5) {
    const double u = x * x;
    double p = kDawsonTaylor[13];
    for (int n = 12; n >= 0; --n) p = p * u + kDawsonTaylor[n];
    return x * p;
  }
  if (ax < 7) {  // Taylor series about the middle of x's interval of width 1/2
    const int k = static_cast<int>(2 * (ax - 0.5));
    return std::copysign(taylor20(kDawsonMid[k], ax - (0.75 + 0.5 * k)), x);
  }
  double im;
  if (ax > 1e8) {
    im = kInvSqrtPi / ax;
  } else {
    // The continued fraction on the real line: all its convergents' poles lie
    // below |x| = 6 at this depth.
    const int n = cf_depth(ax * ax);
    double t = ax;
    for (int k = n; k >= 1; --k) t = ax - 0.5 * k / t;
    im = kInvSqrtPi / t;
  }
  return std::copysign(kSqrtPiHalf * im, x);
}

double erf_taylor(double x) {
  const double u = x * x;
  double p = kErfTaylor[13];
  for (int n = 12; n >= 0; --n) p = p * u + kErfTaylor[n];
  return kTwoInvSqrtPi * x * p;
}

double erfc_real(double x) {
  if (std::isnan(x)) return x;
  if (x < 0) {
    if (x < -6) return 2;
    return 2 - exp_neg_sq_times(x, erfcx_nonneg(-x));
  }
  if (x > 27.3) return 0;  // below the smallest subnormal
  return exp_neg_sq_times(x, erfcx_nonneg(x));
}

double erf_real(double x) {
  const double ax = std::fabs(x);
  if (std::isnan(x)) return x;
  if (ax < 0.5) return erf_taylor(x);
  if (ax > 6) return std::copysign(1.0, x);
  return std::copysign(1 - exp_neg_sq_times(ax, erfcx_nonneg(ax)), x);
}

double erfi_real(double x) {
  if (std::isnan(x)) return x;
  const double ax = std::fabs(x);
  if (ax < 0.5) return kTwoInvSqrtPi * dawson_real(x) * exp_sq(x);
  if (ax >= 27) return std::copysign(kInf, x);  // exp(729) / (sqrt(pi) 27) overflows
  return std::copysign(exp_sq_times(ax, kTwoInvSqrtPi * dawson_real(ax)), x);
}

// --- complex functions ------------------------------------------------------------

inline bool finite(double x, double y) { return std::isfinite(x) && std::isfinite(y); }
const cx kNaNs = {kNaN, kNaN};

cx w_complex(double x, double y) {
  if (!finite(x, y)) {
    if (std::isnan(x) || std::isnan(y)) return kNaNs;
    if (y == kInf) return {0, 0};                             // w -> i/(sqrt(pi) z) -> 0
    if (std::isinf(x) && y > -kInf) return {0, std::copysign(0.0, x)};
    return x == 0 ? cx{kInf, x} : kNaNs;                      // y = -Inf: 2 exp(-z^2)
  }
  if (y == 0) return {exp_neg_sq(x), Faddeeva::w_im(x)};
  if (x == 0) return {erfcx_real(y), x};
  if (y > 0) return w_upper(x, y);
  const cx e = exp_neg_sq_times(x, y, {2, 0});
  const cx v = w_upper(-x, -y);
  return {e.re - v.re, e.im - v.im};
}

// erfc(z) = exp(-z^2) w(iz) for x > 0; erfc(z) = 2 - erfc(-z) for x < 0.
cx erfc_complex(double x, double y) {
  if (!finite(x, y)) {
    if (std::isnan(x) || std::isnan(y)) return kNaNs;
    if (std::isinf(y)) return x == 0 ? cx{1, -y} : kNaNs;
    return x > 0 ? cx{0, -y * 0} : cx{2, -y * 0};
  }
  if (y == 0) return {erfc_real(x), -y};
  if (x == 0) return {1, -erfi_real(y)};
  if (x > 0) return exp_neg_sq_times(x, y, w_upper(-y, x));
  const cx v = exp_neg_sq_times(x, y, w_upper(y, -x));
  return {2 - v.re, -v.im};
}

cx erf_complex(double x, double y) {
  if (!finite(x, y)) {
    if (std::isnan(x) || std::isnan(y)) return kNaNs;
    if (std::isinf(y)) return x == 0 ? cx{x, y} : kNaNs;
    return {std::copysign(1.0, x), y * 0};
  }
  if (y == 0) return {erf_real(x), y};
  if (x == 0) return {x, erfi_real(y)};
  if (x * x + y * y < 0.25) {
    const cx u = mul({x, y}, {x, y});
    cx p = {kErfTaylor[13], 0};
    for (int n = 12; n >= 0; --n) {
      p = mul(p, u);
      p.re += kErfTaylor[n];
    }
    return scale(kTwoInvSqrtPi, mul(p, {x, y}));
  }
  if (x > 0) {
    const cx v = exp_neg_sq_times(x, y, w_upper(-y, x));
    return {1 - v.re, -v.im};
  }
  const cx v = exp_neg_sq_times(x, y, w_upper(y, -x));  // erf(z) = -erf(-z)
  return {v.re - 1, v.im};
}

cx dawson_complex(double x, double y) {
  if (!finite(x, y)) {
    if (std::isnan(x) || std::isnan(y)) return kNaNs;
    if (std::isinf(y)) return x == 0 ? cx{x, y} : kNaNs;
    return {std::copysign(0.0, x), std::copysign(0.0, -y)};  // D -> 1/(2z) = conj(z)/(2|z|^2)
  }
  if (y == 0) {
    const double d = dawson_real(x);
    return {d, std::copysign(0.0, y * (1 - 2 * x * d))};  // Im ~ y D'(x)
  }
  if (x == 0) {
    // D(iy) = i sqrt(pi)/2 exp(y^2) erf(y)
    const double e = erf_real(y);
    return {x, std::copysign(exp_sq_times(y, kSqrtPiHalf * std::fabs(e)), e)};
  }
  if (x * x + y * y < 0.25) {
    const cx u = mul({x, y}, {x, y});
    cx p = {kDawsonTaylor[13], 0};
    for (int n = 12; n >= 0; --n) {
      p = mul(p, u);
      p.re += kDawsonTaylor[n];
    }
    return mul(p, {x, y});
  }
  // D is odd and D(conj z) = conj D(z): work in the first quadrant, where
  // D(z) = i sqrt(pi)/2 (exp(-z^2) - w(z)).
  const double ax = std::fabs(x), ay = std::fabs(y);
  const cx e = exp_neg_sq_times(ax, ay, {1, 0});
  const cx v = w_upper(ax, ay);
  const double re = kSqrtPiHalf * (v.im - e.im), im = kSqrtPiHalf * (e.re - v.re);
  return {x < 0 ? -re : re, y < 0 ? -im : im};
}

inline std::complex<double> to_std(cx v) { return {v.re, v.im}; }

}  // namespace

namespace Faddeeva {

std::complex<double> w(std::complex<double> z, double) {
  return to_std(w_complex(z.real(), z.imag()));
}

double w_im(double x) {
  if (std::isinf(x)) return std::copysign(0.0, x);
  return kTwoInvSqrtPi * dawson_real(x);
}

// erfcx(z) = w(iz)
std::complex<double> erfcx(std::complex<double> z, double) {
  const double x = z.real(), y = z.imag();
  if (y == 0 && !std::isnan(x)) return {erfcx_real(x), -y};  // Im ~ y erfcx'(x), erfcx' < 0
  return to_std(w_complex(-y, x));
}
double erfcx(double x) { return erfcx_real(x); }

std::complex<double> erf(std::complex<double> z, double) {
  return to_std(erf_complex(z.real(), z.imag()));
}
double erf(double x) { return erf_real(x); }

// erfi(z) = -i erf(iz)
std::complex<double> erfi(std::complex<double> z, double) {
  const cx v = erf_complex(-z.imag(), z.real());
  return {v.im, -v.re};
}
double erfi(double x) { return erfi_real(x); }

std::complex<double> erfc(std::complex<double> z, double) {
  return to_std(erfc_complex(z.real(), z.imag()));
}
double erfc(double x) { return erfc_real(x); }

std::complex<double> Dawson(std::complex<double> z, double) {
  return to_std(dawson_complex(z.real(), z.imag()));
}
double Dawson(double x) {
  if (std::isinf(x)) return std::copysign(0.0, x);
  return dawson_real(x);
}

}  // namespace Faddeeva
